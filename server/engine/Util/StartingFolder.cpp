#include "Util/StartingFolder.h"

#include <Poco/Path.h>

namespace
{

// Written by remember before other threads start, read after.
std::string& startingFolder()
{
    static std::string folder;
    return folder;
}

} // namespace

void StartingFolder::remember()
{
    startingFolder() = Poco::Path::current();
}

std::string StartingFolder::resolve(const std::string& path)
{
    if (path.empty())
        return path;
    const std::string& folder = startingFolder();
    const Poco::Path given(path);
    return (folder.empty() ? given.absolute() : given.absolute(Poco::Path(folder))).toString();
}
