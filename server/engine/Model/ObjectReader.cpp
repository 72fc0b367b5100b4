#include "Model/ObjectReader.h"

bool ObjectReader::enter(std::size_t)
{
    return true;
}

void ObjectReader::leave()
{
}
