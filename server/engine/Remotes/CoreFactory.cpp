#include "Remotes/CoreFactory.h"

#include "Remotes/CoreInstance.h"

Poco::SharedPtr<Instance> CoreFactory::create(Server&, const Poco::UUID&, const std::string&)
{
    return Poco::SharedPtr<Instance>(new CoreInstance);
}
