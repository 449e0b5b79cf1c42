// Byte sequences the gateway sends to a transceiver, shared by the command
// exchanges, the transmit engine and their tests. The firmware fixes them.
#pragma once

#include <array>
#include <cstddef>

// FF FF and five zeros put the transceiver's command parser back to its start.
inline constexpr std::array<unsigned char, 7> RESET_PREFIX = {0xff, 0xff, 0, 0, 0, 0, 0};
inline constexpr std::array<unsigned char, 8> SAMPLE_MODE_FRAME = {0xff, 0xff, 0, 0, 0, 0, 0, 'S'};
inline constexpr std::array<unsigned char, 8> DEFAULT_MODE_FRAME = {0xff, 0xff, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<unsigned char, 4> TRANSMIT_HEADER = {0x26, 0x25, 0x24, 0x03};
inline constexpr char VERSION_QUERY = 'V';
inline constexpr char LOADER_ENTRY = '$';
inline constexpr unsigned char HID_COMMAND = 'P';

// Answer buffer of every exchange; readto fills at most DEVICE_READBUF - 1 bytes.
inline constexpr int DEVICE_READBUF = 1024;
