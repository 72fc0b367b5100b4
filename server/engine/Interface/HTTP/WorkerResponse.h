#pragma once

#include <functional>
#include <string>

#include <Poco/Net/HTTPServerResponseImpl.h>

// The reply of a request served by an HTTP worker: Poco's own, with a hook that runs
// right before its status line and headers go out, whichever way the handler sends it
// (send, sendFile, sendBuffer, redirect). The worker uses it to say "Connection: close"
// in a reply that goes out while the request's body is still unread on the socket.
//
// Used by the worker thread that serves the request only.
class WorkerResponse : public Poco::Net::HTTPServerResponseImpl
{
public:
    explicit WorkerResponse(Poco::Net::HTTPServerSession& session);

    // Runs before the headers are sent (each time a send begins); may change them.
    void setBeforeSend(std::function<void(WorkerResponse&)> hook) { _beforeSend = std::move(hook); }

    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;

private:
    void beforeSend();

    std::function<void(WorkerResponse&)> _beforeSend;
};
