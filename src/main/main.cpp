#include "main/run.h"
#include "main/version_text.h"
#include "quor_version.h"
#include "updater_features.h"

// Tells which updater a board carries (`strings quor_fwupd`), with the board maker's options
// it was built with; nothing reads it at run time, so it is kept by hand through the
// linker's garbage collection.
[[gnu::used, gnu::retain]] static const char version_text[] = FWUPD_VERSION_PREFIX QUOR_VERSION QUOR_UPDATER_FEATURES;

int main(int argc, char** argv) { return fwupd_main(argc, argv); }
