// The program that carries the test programs' shared precompiled header (tests/CMakeLists.txt).
int main() { return 0; }
