#pragma once

#include <map>
#include <string>
#include <vector>

// Runs the benchmarks of a Google Benchmark program, then compares pairs of them (a
// subject and the baseline it is measured against) over further rounds in which the
// two run back to back in this one process, alternately first. What a pair reports is
// the ratio of the medians over all rounds, so one disturbed run does not decide it.
// Used on the main thread only.
class PairedBench
{
public:
    static constexpr int kDefaultRounds = 5;

    // Medians of seconds per iteration over the rounds, and the spread of the per-round
    // ratios; rounds is 0 when either side did not run (filtered out, or skipped).
    struct Result
    {
        double subject = 0;
        double baseline = 0;
        double ratio = 0;  // subject / baseline
        double lowest = 0;
        double highest = 0;
        int rounds = 0;
    };

    // Takes "--rounds=N" out of the arguments (N >= 1; the first round is the table) and
    // hands the rest to benchmark::Initialize. Returns false for arguments that Google
    // Benchmark does not know (it has printed them).
    bool initialize(int* argc, char** argv);

    // Names as Google Benchmark reports them ("BM_Loader/min_time:2.000").
    void add(const std::string& subject, const std::string& baseline);

    // Runs what the command line selects once with the console table, then the rounds of
    // every pair both of whose members ran, then prints one line per pair.
    void run();

    // The median seconds per iteration of a benchmark over the rounds it ran; 0 if none.
    double median(const std::string& name) const;
    // The result of a pair given to add.
    Result result(const std::string& subject, const std::string& baseline) const;

private:
    struct Pair
    {
        std::string subject;
        std::string baseline;
        std::vector<double> ratios;  // subject / baseline of each round
    };

    // Runs one benchmark without printing; its seconds per iteration (0 if it did not run).
    double runOnly(const std::string& name);

    int _rounds = kDefaultRounds;
    std::vector<Pair> _pairs;
    // Seconds per iteration of each run, in run order.
    std::map<std::string, std::vector<double>> _samples;
};
