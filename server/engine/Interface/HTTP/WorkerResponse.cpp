#include "Interface/HTTP/WorkerResponse.h"

WorkerResponse::WorkerResponse(Poco::Net::HTTPServerSession& session) : Poco::Net::HTTPServerResponseImpl(session) {}

void WorkerResponse::beforeSend()
{
    if (_beforeSend)
        _beforeSend(*this);
}

std::ostream& WorkerResponse::send()
{
    beforeSend();
    return Poco::Net::HTTPServerResponseImpl::send();
}

void WorkerResponse::sendFile(const std::string& path, const std::string& mediaType)
{
    beforeSend();
    Poco::Net::HTTPServerResponseImpl::sendFile(path, mediaType);
}

void WorkerResponse::sendBuffer(const void* buffer, std::size_t length)
{
    beforeSend();
    Poco::Net::HTTPServerResponseImpl::sendBuffer(buffer, length);
}

void WorkerResponse::redirect(const std::string& uri, HTTPStatus status)
{
    beforeSend();
    Poco::Net::HTTPServerResponseImpl::redirect(uri, status);
}
