#pragma once

#include <Poco/Runnable.h>
#include <Poco/UUID.h>

namespace Poco { class StringTokenizer; }
class ConsoleInput;
class Engine;

// The interactive console: reads one command per line of its input (standard input,
// which it has to itself) and runs it to its end before reading the next. Runs on
// "InterpreterThread" only; everything it prints goes to standard output. Agent
// requests it posts carry a connection id of its own.
class Interpreter : public Poco::Runnable
{
public:
    // Reads `input`, which must outlive it, and ends its waits for input once the
    // engine's termination request is made.
    Interpreter(Engine& engine, ConsoleInput& input);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // The read loop: returns on quit, exit, the end of the input, a read error or a
    // termination request (a line read only in part is then dropped; a command that
    // runs finishes first). A failing command prints "command failed (...)" and the
    // loop goes on.
    void run() override;
    // Runs one command; false for quit and exit. Failures are thrown.
    bool executeCommand(const Poco::StringTokenizer& words);

    const Poco::UUID& connectionId() const { return _connectionId; }

private:
    void help();
    void stress();
    void http(const Poco::StringTokenizer& words);
    void extension(const Poco::StringTokenizer& words);
    void monitor();
    void load(const Poco::StringTokenizer& words);
    void remotes();
    void status();
    void config(const Poco::StringTokenizer& words);
    void client(const Poco::StringTokenizer& words);
    void update();
    void agent(const Poco::StringTokenizer& words);

    Engine& _engine;
    ConsoleInput& _input;
    int _wakeDescriptor;  // the termination request's
    Poco::UUID _connectionId;
};
