#include "Remotes/LoaderOutput.h"

#include <iostream>

void LoaderOutput::item(const std::string&, int)
{
}

void LoaderOutput::summary()
{
}

void LoaderOutput::loaded(const std::string& name, bool expectFailure)
{
    if (expectFailure)
    {
        ++numFailed;
        errors.push_back(LoaderError{"expected success", name, ""});
        item(name, KindFailed);
    }
    else
    {
        ++numNew;
        item(name, KindLoaded);
    }
}

void LoaderOutput::updated(const std::string& name)
{
    ++numUpdated;
    item(name, KindUpdated);
}

void LoaderOutput::skipped(const std::string& name)
{
    ++numSkipped;
    item(name, KindSkipped);
}

void LoaderOutput::failed(const std::string& name, const std::string& message, const std::string& path,
                          bool expectFailure)
{
    if (expectFailure)
    {
        ++numNew;
        item(name, KindLoaded);
    }
    else
    {
        ++numFailed;
        errors.push_back(LoaderError{message, name, path});
        item(name, KindFailed);
    }
}

void ConsoleLoaderOutput::item(const std::string& name, int kind)
{
    static const char* const kLabels[] = {"loaded: ", "failed: ", "skipped: ", "updated: "};
    if (kind < KindLoaded || kind > KindUpdated)
        return;
    std::cout << kLabels[kind] << name << std::endl;
}

void ConsoleLoaderOutput::summary()
{
    std::cout << "loaded: " << numNew << " new, " << numUpdated << " updated, " << numFailed << " failed, "
              << numSkipped << " skipped" << std::endl;
    if (errors.empty())
        return;
    std::cout << "errors: " << std::endl;
    for (const LoaderError& error : errors)
    {
        std::cout << "* " << error.path << std::endl;
        std::cout << error.name << ": " << error.message << std::endl;
    }
}
