#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempFolder
{
public:
    TempFolder() : _path(Poco::TemporaryFile::tempName())
    {
        Poco::File(_path).createDirectories();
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
