#include "check/board_hardware.h"

#include <iterator>

#include "board_hardware_list.h"
#include "check/rules.h"
#include "packet/packet.h"
#include "status.h"
#include "trace/trace.h"

int check_board_hardware() {
    const uint8_t* hardware = g_kvt_header.hardware;
    if (hardware_accepted(hardware, BOARD_HARDWARE, std::size(BOARD_HARDWARE))) return ST_OK;
    // Another board revision's image is the classic way to brick a device.
    debug_trace("[fwu] ***E: packet is for hardware %02x:%02x:%02x:%02x, not for this board\n", hardware[0],
                hardware[1], hardware[2], hardware[3]);
    return ST_BAD_PACKET;
}
