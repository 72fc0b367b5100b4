#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include <Poco/File.h>
#include <Poco/Path.h>

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempFolder
{
public:
    TempFolder() : _path(createUnique()) {}

    // Creates a folder no one had before and returns its path. A name made from the
    // process id alone can be one a killed test left behind under a recycled id,
    // and a test would then find another test's files in its own folder.
    static std::string createUnique()
    {
        std::string pattern = Poco::Path::temp() + "zrtest.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
        return name.data();
    }
    ~TempFolder()
    {
        try
        {
            Poco::File(_path).remove(true);
        }
        catch (...)
        {
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return Poco::Path(Poco::Path(_path + "/"), name).toString(); }

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string _path;
};
