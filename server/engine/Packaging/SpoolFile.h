#pragma once

#include <iostream>
#include <memory>

#include <ext/stdio_filebuf.h>

// A temporary file without a name, in the temporary folder ($TMPDIR, else /tmp), open
// for reading and writing through stream(). Having no name, it goes with its last
// descriptor: when the object goes, whatever ended the request, and when the process
// dies, so nothing is left across restarts. One thread at a time.
class SpoolFile
{
public:
    // Throws Poco::CreateFileException when no such file can be made.
    SpoolFile();
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // The file's content, binary; seek to read what was written.
    std::iostream& stream() { return *_stream; }
    // Rewinds the stream for reading from the start and clears its state.
    std::istream& rewound();

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> _buffer;
    std::unique_ptr<std::iostream> _stream;
};
