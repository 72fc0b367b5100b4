#pragma once

#include <string>
#include <vector>

// One failure recorded by a load run.
struct LoaderError
{
    std::string message;  // what went wrong
    std::string name;     // the name under which the outcome was reported
    std::string path;     // the file concerned; may be empty
};

// The sink a load run reports every remote to: counts by kind and the list of failures.
// A sink belongs to one run on one thread and has no lock. Created as a local object and
// handed to the loader by reference. This class itself prints nothing.
class LoaderOutput
{
public:
    virtual ~LoaderOutput() = default;

    enum Kind
    {
        KindLoaded = 0,
        KindFailed = 1,
        KindSkipped = 2,
        KindUpdated = 3
    };

    // One outcome has been counted. Does nothing here.
    virtual void item(const std::string& name, int kind);
    // The run is over. Does nothing here.
    virtual void summary();

    // A remote loaded under a new id; expectFailure (the folder says loading should
    // fail) turns it into a failure "expected success".
    void loaded(const std::string& name, bool expectFailure);
    // A remote loaded again under a registered id.
    void updated(const std::string& name);
    // A remote meant for another platform.
    void skipped(const std::string& name);
    // A remote that failed; with expectFailure it counts and shows as new, unrecorded.
    void failed(const std::string& name, const std::string& message, const std::string& path, bool expectFailure);

    int numNew = 0;
    int numFailed = 0;
    int numSkipped = 0;
    int numUpdated = 0;
    std::vector<LoaderError> errors;
};

// A sink that also prints each outcome and the summary to standard output.
class ConsoleLoaderOutput : public LoaderOutput
{
public:
    void item(const std::string& name, int kind) override;
    void summary() override;
};

// The sink of loads that the HTTP system API runs: counts and records, prints nothing.
class HttpLoaderOutput : public LoaderOutput
{
};
