#include "Model/ObjectReader.h"

bool ObjectReader::enter(std::size_t)
{
    return true;
}

void ObjectReader::leave()
{
}

bool ObjectReader::charge(std::size_t)
{
    return true;
}

void ObjectReader::release(std::size_t)
{
}
