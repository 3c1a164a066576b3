// Returns the constant 1 and depends on no other code.
int LowValue() { return 1; }
