#pragma once

#include <string>

// Whole folder trees, handled without following symbolic links: the package installer's
// work folders. No state; any thread.
class FolderTree
{
public:
    // Removes path and, for a folder, everything below it; never throws.
    static void remove(const std::string& path);

    // Makes the existing empty folder `to` a copy of the tree `from` whose files are
    // further links to the same files (copied where a link cannot be made), so new
    // files can replace names in the copy without touching the old content. Symbolic
    // links are copied as links; other kinds of file are left out. Throws
    // Poco::FileException on failure.
    static void linkCopy(const std::string& from, const std::string& to);

    // Flushes the entries of the folder and of every folder below it to disk; never
    // throws.
    static void syncAll(const std::string& root);
};
