#include "PairedBench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

namespace {

// Keeps the seconds per iteration of every run; prints the table only when asked.
class Collector : public benchmark::ConsoleReporter
{
public:
    Collector(std::map<std::string, std::vector<double>>& samples, bool print) : _samples(samples), _print(print) {}

    bool ReportContext(const Context& context) override
    {
        return _print ? ConsoleReporter::ReportContext(context) : true;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
            _samples[run.benchmark_name()].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
        }
        if (_print) ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        if (_print) ConsoleReporter::Finalize();
    }

private:
    std::map<std::string, std::vector<double>>& _samples;
    bool _print;
};

double medianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A filter that selects exactly this benchmark name.
std::string exactFilter(const std::string& name)
{
    std::string filter = "^";
    for (char c : name) {
        if (std::strchr(".[]{}()*+?^$|\\", c)) filter += '\\';
        filter += c;
    }
    return filter + "$";
}

} // namespace

bool PairedBench::initialize(int* argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            _rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    benchmark::Initialize(argc, argv);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

void PairedBench::add(const std::string& subject, const std::string& baseline)
{
    _pairs.push_back({subject, baseline, {}});
}

double PairedBench::runOnly(const std::string& name)
{
    Collector quiet(_samples, false);
    const std::size_t before = _samples[name].size();
    benchmark::RunSpecifiedBenchmarks(&quiet, exactFilter(name));
    const std::vector<double>& samples = _samples[name];
    return samples.size() > before ? samples.back() : 0;
}

void PairedBench::run()
{
    {
        Collector table(_samples, true);
        benchmark::RunSpecifiedBenchmarks(&table);
    }
    std::vector<Pair*> ran;
    for (Pair& pair : _pairs) {
        if (!_samples.count(pair.subject) || !_samples.count(pair.baseline)) continue;
        pair.ratios.push_back(_samples[pair.subject].front() / _samples[pair.baseline].front());
        ran.push_back(&pair);
    }
    if (ran.empty()) return;
    std::printf("\n%d more rounds of each pair, subject and baseline back to back, alternately first...\n",
                _rounds - 1);
    std::fflush(stdout);
    for (int round = 1; round < _rounds; ++round) {
        for (Pair* pair : ran) {
            const bool baselineFirst = round % 2 == 1;
            const double first = runOnly(baselineFirst ? pair->baseline : pair->subject);
            const double second = runOnly(baselineFirst ? pair->subject : pair->baseline);
            const double subject = baselineFirst ? second : first;
            const double baseline = baselineFirst ? first : second;
            if (subject > 0 && baseline > 0) pair->ratios.push_back(subject / baseline);
        }
    }
    std::printf("\nratio of the medians (subject / baseline time per iteration) over %d rounds\n", _rounds);
    for (Pair* pair : ran) {
        const Result r = result(pair->subject, pair->baseline);
        std::printf("  %-44s / %-36s %7.3fx  (rounds %.3f .. %.3f)\n", pair->subject.c_str(), pair->baseline.c_str(),
                    r.ratio, r.lowest, r.highest);
    }
}

double PairedBench::median(const std::string& name) const
{
    auto it = _samples.find(name);
    return it == _samples.end() ? 0 : medianOf(it->second);
}

PairedBench::Result PairedBench::result(const std::string& subject, const std::string& baseline) const
{
    Result r;
    for (const Pair& pair : _pairs) {
        if (pair.subject != subject || pair.baseline != baseline || pair.ratios.empty()) continue;
        r.subject = median(subject);
        r.baseline = median(baseline);
        if (r.subject <= 0 || r.baseline <= 0) return r;
        r.ratio = r.subject / r.baseline;
        r.lowest = *std::min_element(pair.ratios.begin(), pair.ratios.end());
        r.highest = *std::max_element(pair.ratios.begin(), pair.ratios.end());
        r.rounds = static_cast<int>(pair.ratios.size());
    }
    return r;
}
