#include "Packaging/SpoolFile.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include "Util/ErrorText.h"

namespace {

std::string temporaryFolder()
{
    const char* given = std::getenv("TMPDIR");
    return given && *given ? given : "/tmp";
}

int openUnnamed(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = folder + "/zrserver-upload-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.data());
    return fd;
}

} // namespace

SpoolFile::SpoolFile()
{
    const std::string folder = temporaryFolder();
    const int fd = openUnnamed(folder);
    if (fd < 0)
        throw Poco::CreateFileException("cannot make a temporary file in " + folder, systemErrorText(errno));
    _buffer.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in | std::ios::out | std::ios::binary));
    _stream.reset(new std::iostream(_buffer.get()));
}

SpoolFile::~SpoolFile()
{
    _stream.reset();
    _buffer.reset();  // closes the descriptor
}

std::istream& SpoolFile::rewound()
{
    _stream->flush();
    _stream->clear();
    _stream->seekg(0);
    return *_stream;
}
