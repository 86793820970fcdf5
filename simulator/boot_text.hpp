// What the chip prints on its UART after a reset, outside any frame.
#pragma once

#include <string>
#include <string_view>

namespace simchip {

// Reset with GPIO0 low: the ROM loader announces itself.
inline constexpr std::string_view DOWNLOAD_BOOT_TEXT =
    "ets Jun  8 2016 00:22:57\r\n"
    "\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
    "waiting for download\r\n";

// Reset with GPIO0 high: the ROM boots from flash and the application talks.
// `boot` counts the boots of this session: the first is a power-on, the
// others software resets of an application that keeps restarting.
inline std::string normal_boot_text(unsigned boot) {
    std::string text = "ets Jun  8 2016 00:22:57\r\n\r\n";
    text += boot == 0 ? "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
                      : "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";
    text +=
        "configsip: 0, SPIWP:0xee\r\n"
        "mode:DIO, clock div:2\r\n"
        "load:0x3fff0030,len:6612\r\n"
        "entry 0x400806a8\r\n"
        "I (31) boot: ESP-IDF second stage bootloader\r\n"
        "Hello from the application, boot " + std::to_string(boot) + "\r\n";
    return text;
}

}  // namespace simchip
