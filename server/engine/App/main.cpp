#include <iostream>

int main()
{
    std::cout << "Zelvo Remote Server (3.14.0.2574)" << std::endl;
    return 0;
}
