#pragma once

// Prints the decoded header and every directory entry with its digest.
void list_packet();
