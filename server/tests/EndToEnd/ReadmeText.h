#pragma once

#include <sstream>
#include <string>
#include <vector>

// The README as the end-to-end tests follow it: the code blocks of one section.

// A code block of a section (lines indented by four spaces, blank lines inside it
// kept) and the last line of text before it.
struct ReadmeBlock
{
    std::string intro;
    std::vector<std::string> lines;

    std::string text() const
    {
        std::string joined;
        for (const std::string& line : lines)
            joined += line + "\n";
        return joined;
    }
};

// The blocks of the section whose heading line is `heading` ("## Your first remote"), in
// order; none when there is no such section.
inline std::vector<ReadmeBlock> readmeSectionBlocks(const std::string& readme, const std::string& heading)
{
    std::vector<ReadmeBlock> blocks;
    const std::size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return blocks;
    const std::size_t end = readme.find("\n## ", start + 1);
    std::istringstream in(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    std::string intro;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) == 0) {
            if (!inBlock)
                blocks.push_back(ReadmeBlock{intro, {}});
            inBlock = true;
            blocks.back().lines.push_back(line.substr(4));
        } else if (line.empty()) {
            if (inBlock)
                blocks.back().lines.push_back("");
        } else {
            inBlock = false;
            intro = line;
        }
    }
    for (ReadmeBlock& block : blocks)
        while (!block.lines.empty() && block.lines.back().empty())
            block.lines.pop_back();
    return blocks;
}
