#include "App/LogFanOut.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "App/LogText.h"

namespace
{

// Logs to one output and keeps the first failure for the caller to throw.
void deliver(Poco::Channel& channel, const Poco::Message& message, std::exception_ptr& failure)
{
    try
    {
        channel.log(message);
    }
    catch (...)
    {
        if (!failure)
            failure = std::current_exception();
    }
}

void removeFrom(std::vector<Poco::AutoPtr<Poco::Channel>>& channels, Poco::Channel* channel)
{
    channels.erase(std::remove_if(channels.begin(), channels.end(),
                                  [channel](const Poco::AutoPtr<Poco::Channel>& entry) { return entry.get() == channel; }),
                   channels.end());
}

// The formatted line of the message being handed out on this thread: made in place of
// the last one, so a line costs no allocation once the texts are as long as before.
struct ThreadLine
{
    Poco::Message message;
    std::string text;
    bool busy = false;  // an output logs again from inside its log
};

// All that copyLogMessage copies but the text.
void copyLogFields(const Poco::Message& from, Poco::Message& to)
{
    to.setSource(from.getSource());
    to.setPriority(from.getPriority());
    to.setTime(from.getTime());
    to.setThread(from.getThread());
    to.setTid(from.getTid());
    to.setPid(from.getPid());
    to.setSourceFile(from.getSourceFile());
    to.setSourceLine(from.getSourceLine());
}

} // namespace

void copyLogMessage(const Poco::Message& from, Poco::Message& to)
{
    copyLogFields(from, to);
    to.setText(from.getText());
}

LogFanOut::LogFanOut(Poco::AutoPtr<Poco::Formatter> formatter) : _formatter(std::move(formatter))
{
    _lists.push_back(std::make_unique<Outputs>());
    _outputs = _lists.back().get();
}

LogFanOut::~LogFanOut() = default;

void LogFanOut::publishLocked(std::unique_ptr<Outputs> outputs)
{
    // The lists before it stay: a logging thread may still be reading one.
    _lists.push_back(std::move(outputs));
    _outputs.store(_lists.back().get(), std::memory_order_release);
}

void LogFanOut::addFormattedChannel(Poco::AutoPtr<Poco::Channel> channel)
{
    if (channel.isNull())
        return;
    std::lock_guard<std::mutex> lock(_changeMutex);
    auto outputs = std::make_unique<Outputs>(*_outputs.load());
    outputs->formatted.push_back(std::move(channel));
    publishLocked(std::move(outputs));
}

void LogFanOut::addChannel(Poco::AutoPtr<Poco::Channel> channel)
{
    if (channel.isNull())
        return;
    std::lock_guard<std::mutex> lock(_changeMutex);
    auto outputs = std::make_unique<Outputs>(*_outputs.load());
    outputs->raw.push_back(std::move(channel));
    publishLocked(std::move(outputs));
}

void LogFanOut::removeChannel(Poco::Channel* channel)
{
    std::lock_guard<std::mutex> lock(_changeMutex);
    auto outputs = std::make_unique<Outputs>(*_outputs.load());
    removeFrom(outputs->formatted, channel);
    removeFrom(outputs->raw, channel);
    publishLocked(std::move(outputs));
}

int LogFanOut::count() const
{
    const Outputs& outputs = *_outputs.load(std::memory_order_acquire);
    return static_cast<int>(outputs.formatted.size() + outputs.raw.size());
}

void LogFanOut::log(const Poco::Message& message)
{
    const std::string& text = message.getText();
    if (text.size() <= kMaxLogText)
    {
        deliverAll(message);
        return;
    }
    Poco::Message cut;
    copyLogFields(message, cut);
    cut.setText(cutLogText(text.data(), text.size()));
    deliverAll(cut);
}

void LogFanOut::deliverAll(const Poco::Message& message)
{
    Outputs& outputs = *_outputs.load(std::memory_order_acquire);
    std::exception_ptr failure;
    if (!outputs.formatted.empty())
    {
        if (_formatter.isNull())
        {
            for (Poco::AutoPtr<Poco::Channel>& channel : outputs.formatted)
                deliver(*channel, message, failure);
        }
        else
        {
            thread_local ThreadLine threadLine;
            std::unique_ptr<ThreadLine> nested;
            if (threadLine.busy)
                nested.reset(new ThreadLine);
            ThreadLine& line = nested ? *nested : threadLine;
            line.busy = true;
            line.text.clear();
            try
            {
                _formatter->format(message, line.text);
                copyLogMessage(message, line.message);
                line.message.setText(line.text);
            }
            catch (...)
            {
                line.busy = false;
                throw;
            }
            for (Poco::AutoPtr<Poco::Channel>& channel : outputs.formatted)
                deliver(*channel, line.message, failure);
            line.busy = false;
        }
    }
    for (Poco::AutoPtr<Poco::Channel>& channel : outputs.raw)
        deliver(*channel, message, failure);
    if (failure)
        std::rethrow_exception(failure);
}

void LogFanOut::open()
{
    Outputs& outputs = *_outputs.load(std::memory_order_acquire);
    for (Poco::AutoPtr<Poco::Channel>& channel : outputs.formatted)
        channel->open();
    for (Poco::AutoPtr<Poco::Channel>& channel : outputs.raw)
        channel->open();
}

void LogFanOut::close()
{
    Outputs& outputs = *_outputs.load(std::memory_order_acquire);
    for (Poco::AutoPtr<Poco::Channel>& channel : outputs.formatted)
        channel->close();
    for (Poco::AutoPtr<Poco::Channel>& channel : outputs.raw)
        channel->close();
}

