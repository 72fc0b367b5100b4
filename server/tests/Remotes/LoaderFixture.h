#pragma once

#include <string>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/FakeScriptHost.h"
#include "Remotes/Loader.h"
#include "Remotes/LoaderOutput.h"
#include "Remotes/Remotes.h"

// A loader over a fresh registry, an engine for its configuration, and a temporary
// folder in which each test writes its remote folders.
class LoaderFixture : public ::testing::Test
{
protected:
    LoaderFixture() : host(sink), loader(remotes, host)
    {
        loader.setPreloadBudget(Poco::Timespan(0, 300 * 1000));
    }

    // Writes `files` (name, content pairs) into the remote folder `name`; returns its meta.prop path.
    std::string remote(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> files)
    {
        const std::string dir = root.file(name);
        Poco::File(dir).createDirectories();
        for (const auto& file : files)
        {
            Poco::File(Poco::Path(dir + "/" + file.first).parent()).createDirectories();
            TempFolder::write(dir + "/" + file.first, file.second);
        }
        return dir + "/meta.prop";
    }

    static std::string meta(const std::string& id)
    {
        return "meta.id=" + id + "\nmeta.name=" + id + " name\nmeta.author=Tests\n";
    }

    LoaderOutput load(const std::string& metaPath)
    {
        LoaderOutput output;
        loader.loadRemote(Poco::Path(metaPath), output);
        return output;
    }

    std::string firstError(const LoaderOutput& output)
    {
        return output.errors.empty() ? std::string() : output.errors[0].message;
    }

    Engine engine;
    TempFolder root;
    Remotes remotes;
    TestEventLoop loop;
    QueueingCallbackSink sink{loop};
    FakeScriptHost host;
    Loader loader;
};
