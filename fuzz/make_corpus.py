#!/usr/bin/env python3
"""Writes the starting corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; this script says how each was made and makes them
again after a change of an input layout (see the comment at the top of each
target)."""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# ---- fuzz_slip_reply: a settings byte, then one part per long wait (the
# chip's MD5, the erase): empty for the simulated loader's own reply, else a
# mode byte (0 reply then bytes, 1 bytes alone, 2 bytes then reply, 3 reply
# twice then bytes) and the bytes.

READ_REG, SPI_FLASH_MD5, FLASH_BEGIN, FLASH_DATA = 0x0A, 0x13, 0x02, 0x03
FLASH_DEFL_BEGIN = 0x10
REPLY_THEN, ALONE, BEFORE_REPLY, TWICE_THEN = 0, 1, 2, 3
# Settings: read size (bits 0-1: 1, 3, 16, 4096 bytes), raw writes (bit 2),
# the port vanishing once the parts are spent (bit 3).
WHOLE_READS, RAW, VANISHES = 0x03, 0x04, 0x08


def slip(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def reply(op, value=0, data=b"", status=0, error=0):
    body = data + bytes([status, error, 0, 0])
    return slip(struct.pack("<BBHI", 1, op, len(body), value) + body)


def parts(settings, *chunks):
    out = bytearray([settings])
    for chunk in chunks:
        while len(chunk) >= 255:
            out += b"\xff" + chunk[:255]
            chunk = chunk[255:]
        out += bytes([len(chunk)]) + chunk
    return bytes(out)


def part(mode, data=b""):
    return bytes([mode]) + data


DIGEST = b"0123456789abcdef0123456789ABCDEF"
THE_MODEL = b""

write("fuzz_slip_reply", "true_chip_compressed", parts(WHOLE_READS))
write("fuzz_slip_reply", "true_chip_raw_bytewise", parts(RAW))
write("fuzz_slip_reply", "silent_erase", parts(WHOLE_READS, THE_MODEL, part(ALONE)))
write("fuzz_slip_reply", "erase_refused_then_done", parts(WHOLE_READS, THE_MODEL,
      part(BEFORE_REPLY, reply(FLASH_DEFL_BEGIN, status=1, error=0x05))))
write("fuzz_slip_reply", "raw_erase_error", parts(WHOLE_READS | RAW, THE_MODEL,
      part(ALONE, reply(FLASH_BEGIN, status=1, error=0x06)), part(ALONE, reply(FLASH_BEGIN, status=1, error=0x06)),
      part(ALONE, reply(FLASH_BEGIN, status=1, error=0x06))))
write("fuzz_slip_reply", "damaged_digests", parts(0x02,
      part(ALONE, reply(SPI_FLASH_MD5, data=DIGEST[:31] + b"g")),
      part(ALONE, reply(SPI_FLASH_MD5, data=DIGEST + b"0")),
      part(BEFORE_REPLY, b"\xc0\x01\x13\xdb\x00\xc0")))
write("fuzz_slip_reply", "digest_of_another_content", parts(WHOLE_READS, part(ALONE, reply(SPI_FLASH_MD5, data=DIGEST)),
      THE_MODEL, part(ALONE, reply(SPI_FLASH_MD5, data=DIGEST)), part(ALONE, reply(SPI_FLASH_MD5, data=DIGEST))))
write("fuzz_slip_reply", "late_copies", parts(0x01, part(TWICE_THEN), part(TWICE_THEN), part(TWICE_THEN)))
write("fuzz_slip_reply", "noise_and_stale_replies", parts(WHOLE_READS,
      part(REPLY_THEN, b"\xc0\x01\x0a\x04\x00"), part(BEFORE_REPLY, reply(READ_REG, 0x12345678) + b"\x55\xaa"),
      part(REPLY_THEN, reply(FLASH_DATA, status=1, error=0x07))))
write("fuzz_slip_reply", "vanishes_during_the_erase", parts(WHOLE_READS | VANISHES, THE_MODEL))
write("fuzz_slip_reply", "vanishes_during_the_verification", parts(WHOLE_READS | VANISHES, THE_MODEL, THE_MODEL))

# ---- fuzz_request: arguments joined by NUL bytes.


def args(*words):
    return b"\0".join(w.encode() for w in words)


HEAD = ["--chip", "esp32", "--port", "/dev/ttyUSB0", "--baud", "460800", "--no-stub", "write-flash"]
write("fuzz_request", "console_firmware_only", args(*HEAD, "0x10000", "/opt/flash/firmware.bin"))
write("fuzz_request", "console_full", args(*HEAD, "0x1000", "/opt/flash/bootloader.bin", "0x8000",
                                           "/opt/flash/partitions.bin", "0x10000", "/opt/flash/firmware.bin"))
write("fuzz_request", "windows_port_default_speed",
      args("--port", "COM3", "--chip", "esp32", "write-flash", "0X0", "C:\\Flash\\é.bin"))
write("fuzz_request", "misplaced_offset", args(*HEAD, "0x10800", "fw.bin", "0x10000"))
write("fuzz_request", "option_without_value", args("--chip", "esp32", "--port", "--baud", "921600", "write-flash"))

# ---- fuzz_answers: what a user types.

for name, text in {
    "menu_one": b"1\n",
    "menu_two_crlf": b" 2 \r\n",
    "oui_upper": b"OUI\n",
    "unicode_blanks": "\u00a01\u3000\n\u2003oUi\u202f\r\n".encode(),
    "invalid_bytes": b"\xff1\n1\xc2\n\xe2\x80\x8b1\n\xed\xa0\x80\n",
    "nul_bytes": b"1\0\n\0oui\n",
    "no_line_break": b"2",
}.items():
    write("fuzz_answers", name, text)

# ---- fuzz_sysfs: a recipe of steps (see fuzz_sysfs.cpp).

NAMES = ["class", "tty", "devices", "platform", "serial8250", "usb1", "1-1", "1-1:1.0", "ttyUSB0", "ttyS0",
         "ttyS10", "ttyACM0", "rfcomm0", "device", "driver", "type", "idVendor", "idProduct", "product",
         "interface", "bus", "drivers", "ttyS2", "pnp0", ".", ".."]
VALUES = ["0\n", "4\n", "10c4\n", "ea60\n", "CP2102 USB to UART Bridge Controller\n", None, "", None,
          "USB2.0-Serial\n"]


def name(word):
    if word in NAMES:
        return bytes([NAMES.index(word)])
    raw = word.encode()
    return bytes([200, len(raw) - 1]) + raw


def path(*words):
    return bytes([len(words) - 1]) + b"".join(name(w) for w in words)


def mkdir(*words):
    return b"\x00" + path(*words)


def attribute(value, *words):
    return b"\x01" + path(*words) + bytes([VALUES.index(value)])


def raw_attribute(content, *words):
    return b"\x01" + path(*words) + bytes([200, len(content)]) + content


def link(kind, *words, target=b""):
    return b"\x02" + path(*words) + bytes([kind]) + target


def tty(tty_name, *device, device_link=True):
    return b"\x03" + name(tty_name) + path(*device) + bytes([1 if device_link else 0])


def legacy_driver(*device):
    return b"\x04" + path(*device)


def remove(*words):
    return b"\x05" + path(*words)


def pipe(*words):
    return b"\x06" + path(*words)


def bulk(*suffixes):
    out = b"\x07" + bytes([len(suffixes)])
    for suffix in suffixes:
        out += bytes([len(suffix) - 1]) + suffix.encode()
    return out


usb = (tty("ttyUSB0", "usb1", "1-1", "1-1:1.0", "ttyUSB0")
       + attribute("10c4\n", "devices", "usb1", "1-1", "idVendor")
       + attribute("ea60\n", "devices", "usb1", "1-1", "idProduct")
       + attribute("CP2102 USB to UART Bridge Controller\n", "devices", "usb1", "1-1", "product")
       + attribute("USB2.0-Serial\n", "devices", "usb1", "1-1", "1-1:1.0", "interface"))
legacy = (tty("ttyS0", "platform", "serial8250") + tty("ttyS10", "platform", "serial8250")
          + legacy_driver("platform", "serial8250") + tty("ttyS2", "pnp0")
          + attribute("4\n", "devices", "pnp0", "tty", "ttyS2", "type")
          + attribute("0\n", "devices", "platform", "serial8250", "tty", "ttyS0", "type"))
write("fuzz_sysfs", "usb_adapter", b"\x00" + usb)
write("fuzz_sysfs", "legacy_uarts", b"\x00" + legacy)
write("fuzz_sysfs", "usb_without_names_through_root_link",
      b"\x01" + tty("ttyACM0", "usb1", "1-1", "1-1:1.0") + attribute("", "devices", "usb1", "1-1", "idVendor"))
write("fuzz_sysfs", "broken_pieces", b"\x00" + usb + legacy
      + remove("devices", "usb1", "1-1", "product") + mkdir("devices", "usb1", "1-1", "product")
      + pipe("devices", "usb1", "1-1", "1-1:1.0", "interface")
      + tty("ttyS2", "pnp0", device_link=False)
      + link(3, "devices", "pnp0", "tty", "ttyS2", "device")
      + link(4, "class", "tty", "ttyX", target=b"\x01")
      + link(0, "class", "tty", "ttyUSB9", target=path("..", "..", "class", "tty", "ttyUSB9"))
      + raw_attribute(b"\xff\xfe\x00\n\x01", "devices", "usb1", "1-1", "idProduct"))
write("fuzz_sysfs", "many_ports", b"\x00" + bulk("0", "1", "2", "10", "9", "010", "a", "1a2", "01", "001", "99",
                                                  "100", "x9", "x10", "2b", "10b", "3", "7", "8"))

# ---- fuzz_image_check: a settings byte, then the file (see fuzz_image_check.cpp).

import hashlib

AT_BOOTLOADER, AT_TABLE, AT_APP, ELSEWHERE = 0, 1, 2, 3
IN_PIECES_OF_64 = 2 << 2
FORCE = 0x10
TABLE_THEN_APP = 0x20


def esp_image(segments, chip=0, digest=True, entry=None):
    header = struct.pack("<BBBBIB3sHBHHIB", 0xE9, len(segments), 2, 0x20,
                         entry if entry is not None else segments[-1][0], 0xEE, b"\0\0\0", chip, 0, 0, 399, 0,
                         1 if digest else 0)
    body, checksum = bytearray(header), 0xEF
    for load, data in segments:
        body += struct.pack("<II", load, len(data)) + data
        for byte in data:
            checksum ^= byte
    body += bytes(15 - len(body) % 16) + bytes([checksum])
    return bytes(body) + (hashlib.sha256(body).digest() if digest else b"")


def text_field(value, size):
    return value.encode().ljust(size, b"\0")


APP_DESCRIPTION = (struct.pack("<II8x", 0xABCD5432, 0) + text_field("1.0.3", 32) + text_field("blink", 32)
                   + text_field("10:11:12", 16) + text_field("Dec 12 2026", 16) + text_field("v5.1.2", 32)
                   + bytes(range(0xA0, 0xC0)) + bytes(64 + 32))
BOOTLOADER_DESCRIPTION = (bytes([0x50, 0, 0, 0]) + struct.pack("<I", 1) + text_field("v5.1.2", 32)
                          + text_field("Dec 12 2026 10:11:12", 24) + bytes(16))
APP = esp_image([(0x3F400020, APP_DESCRIPTION + bytes(range(64))), (0x40080400, bytes(16))])
BOOTLOADER = esp_image([(0x3FFF0030, BOOTLOADER_DESCRIPTION + bytes(32)), (0x40078000, bytes(16)),
                        (0x40080400, bytes(16))])


def partition(label, kind, subtype, offset, size):
    return struct.pack("<BBBBII16sI", 0xAA, 0x50, kind, subtype, offset, size, text_field(label, 16), 0)


ENTRIES = (partition("nvs", 1, 2, 0x9000, 0x6000) + partition("phy_init", 1, 1, 0xF000, 0x1000)
           + partition("factory", 0, 0, 0x10000, 0x100000))
TABLE = (ENTRIES + b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(ENTRIES).digest()).ljust(0xC00, b"\xff")

write("fuzz_image_check", "application", bytes([AT_APP]) + APP)
write("fuzz_image_check", "application_in_pieces", bytes([AT_APP | IN_PIECES_OF_64]) + APP)
write("fuzz_image_check", "bootloader", bytes([AT_BOOTLOADER]) + BOOTLOADER)
write("fuzz_image_check", "table", bytes([AT_TABLE]) + TABLE)
write("fuzz_image_check", "table_then_application", bytes([TABLE_THEN_APP]) + TABLE + APP)
write("fuzz_image_check", "application_cut_short", bytes([AT_APP]) + APP[:200])
write("fuzz_image_check", "bootloader_forced_at_app", bytes([AT_APP | FORCE]) + BOOTLOADER)
write("fuzz_image_check", "whole_flash", bytes([AT_BOOTLOADER]) + b"\xff" * 0x1000 + BOOTLOADER)
write("fuzz_image_check", "bootloader_table_and_app", bytes([AT_BOOTLOADER])
      + BOOTLOADER.ljust(0x7000, b"\xff") + TABLE.ljust(0x8000, b"\xff") + APP)
write("fuzz_image_check", "signed_application", bytes([AT_APP])
      + APP.ljust(0x10000, b"\xff") + (b"\xe7\x02" + bytes(1214)).ljust(0x1000, b"\xff"))
write("fuzz_image_check", "elf", bytes([AT_APP]) + b"\x7fELF\x02\x01\x01" + bytes(57))
write("fuzz_image_check", "data_elsewhere", bytes([ELSEWHERE]) + b"\xe9" + bytes(range(1, 255)))
