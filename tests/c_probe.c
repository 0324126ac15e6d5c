// A C program that does nothing: what it loads, linked with the shared C
// library, is the least that any program of the build can load.
int main(void) { return 0; }
