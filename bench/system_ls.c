#include <stdlib.h>

int main(void){return system("ls") == -1;}
