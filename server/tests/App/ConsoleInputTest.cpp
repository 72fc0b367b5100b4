#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "App/ConsoleInput.h"
#include "Util/WakeUpEvent.h"

namespace {

// A pipe whose read end a ConsoleInput takes; the test writes and closes the other.
struct Pipe
{
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() { closeWrite(); }

    void send(const std::string& text) { EXPECT_EQ(ssize_t(text.size()), ::write(write, text.data(), text.size())); }
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }

    int read = -1;
    int write = -1;
};

std::vector<std::string> allLines(ConsoleInput& input)
{
    std::vector<std::string> lines;
    std::string line;
    while (input.readLine(line))
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(ConsoleInput, SplitsLinesKeepsCarriageReturnsAndEndsWithALastPartialLine)
{
    Pipe pipe;
    ConsoleInput input(pipe.read);
    pipe.send("help\n\nload  x\r\n");
    pipe.send("exi");
    pipe.send("t\nlast");
    pipe.closeWrite();
    EXPECT_EQ((std::vector<std::string>{"help", "", "load  x\r", "exit", "last"}), allLines(input));
    std::string line = "kept";
    EXPECT_FALSE(input.readLine(line));
    char character = 0;
    EXPECT_FALSE(input.readChar(character));
}

TEST(ConsoleInput, ACharacterReadAloneLeavesTheRestOfItsLine)
{
    Pipe pipe;
    ConsoleInput input(pipe.read);
    pipe.send("monitor\nremotes\n");
    pipe.closeWrite();
    std::string line;
    ASSERT_TRUE(input.readLine(line));
    EXPECT_EQ("monitor", line);
    char character = 0;
    ASSERT_TRUE(input.readChar(character));
    EXPECT_EQ('r', character);
    EXPECT_EQ((std::vector<std::string>{"emotes"}), allLines(input));
}

TEST(ConsoleInput, AWakeEndsTheWaitAndDropsAPartialLine)
{
    Pipe pipe;
    ConsoleInput input(pipe.read);
    WakeUpEvent wake;
    pipe.send("sta");
    bool read = true;
    std::thread reader([&] {
        std::string line;
        read = input.readLine(line, wake.descriptor());
    });
    // The reader has taken the partial line and waits for more when the wake comes;
    // were it not waiting yet, it would find the wake at once: the outcome is the same.
    wake.wake();
    reader.join();
    EXPECT_FALSE(read);

    // A wake that came first wins over whole lines that wait to be read.
    pipe.send("rt\nstatus\n");
    std::string line;
    EXPECT_FALSE(input.readLine(line, wake.descriptor()));
    char character = 0;
    EXPECT_FALSE(input.readChar(character, wake.descriptor()));
    // Without the wake descriptor the lines are still there.
    ASSERT_TRUE(input.readLine(line));
    EXPECT_EQ("start", line);
}

TEST(ConsoleInput, NoDescriptorReadsAsTheEndOfInput)
{
    ConsoleInput input(-1);
    std::string line;
    EXPECT_FALSE(input.readLine(line));
}

// Standard input becomes the console's alone: descriptor 0 reads as ended, the
// console's own copy reads the lines and is not passed on to programs.
TEST(ConsoleInput, TakingStandardInputLeavesTheEndOfInputInItsPlace)
{
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    Pipe pipe;
    ASSERT_EQ(STDIN_FILENO, ::dup2(pipe.read, STDIN_FILENO));
    ::close(pipe.read);

    const int own = ConsoleInput::takeStandardInput();
    ASSERT_GE(own, 3);
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(own, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, ::fcntl(STDIN_FILENO, F_GETFD) & FD_CLOEXEC);
    pipe.send("status\n");
    char byte = 0;
    EXPECT_EQ(0, ::read(STDIN_FILENO, &byte, 1));

    ConsoleInput input(own);
    std::string line;
    ASSERT_TRUE(input.readLine(line));
    EXPECT_EQ("status", line);

    ASSERT_EQ(STDIN_FILENO, ::dup2(saved, STDIN_FILENO));
    ::close(saved);
}
