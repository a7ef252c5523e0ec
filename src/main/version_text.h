// How a build of the updater names itself in its binary: this text, then its version
// ("quor_fwupd 1.0.0"), so that a copy can be told by what it carries.
#pragma once

#define FWUPD_VERSION_PREFIX "quor_fwupd "
