#include "main/run.h"

int main(int argc, char** argv) { return fwupd_main(argc, argv); }
