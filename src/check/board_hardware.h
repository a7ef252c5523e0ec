// The hardware list of a board maker's build (QUOR_BOARD_HARDWARE): the updater takes only
// packets whose header names one of the hardware identities compiled into it.
#pragma once

// ST_OK when the packet's hardware bytes are on the list; otherwise traced, ST_BAD_PACKET.
int check_board_hardware();
