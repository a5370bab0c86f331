// The program the trust tests sign, leave unsigned and tamper with.
int main() { return 7; }
