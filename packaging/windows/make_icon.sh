#!/bin/sh
# Writes the icon of the Windows programs: an ESP32 module with an arrow
# going into it, drawn below as 16 x 16 pixels, stored at 16, 32 and 48
# pixels (each pixel made 1, 2 or 3 pixels wide) as 32-bit images with alpha.
#   make_icon.sh OUTPUT.ico
set -eu
output="$1"

# . transparent   b arrow   = pins   # edge of the module   w its metal cover
pattern='
.......bb.......
.......bb.......
....bbbbbbbb....
.....bbbbbb.....
......bbbb......
.......bb.......
....=.=..=.=....
...##########...
...#wwwwwwww#...
.==#wwwwwwww#==.
...#wwwwwwww#...
...#wwwwwwww#...
.==#wwwwwwww#==.
...#wwwwwwww#...
...##########...
....=.=..=.=....
'
side=16
scales="1 2 3"

# Sets bytes to the blue, green, red and alpha of a letter, as printf escapes.
pixel() {
    case "$1" in
        b) bytes='\322\170\036\377' ;;
        =) bytes='\240\240\240\377' ;;
        '#') bytes='\060\060\060\377' ;;
        w) bytes='\330\330\330\377' ;;
        *) bytes='\000\000\000\000' ;;
    esac
}

# Little-endian bytes of a number, as printf escapes.
le16() { printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# The pattern's rows, bottom row first (bitmaps are stored upside down).
rows_bottom_up=$(printf '%s\n' $pattern | sed '1!G;h;$!d')

# One image: BITMAPINFOHEADER, pixels, and an AND mask of zeros (the alpha
# channel says what is transparent).
image() {
    scale=$1
    size=$((side * scale))
    mask_row=$(((size + 31) / 32 * 4))
    printf "$(le32 40)$(le32 "$size")$(le32 $((size * 2)))$(le16 1)$(le16 32)$(le32 0)"
    printf "$(le32 $((size * size * 4 + mask_row * size)))$(le32 0)$(le32 0)$(le32 0)$(le32 0)"
    for row in $rows_bottom_up; do
        line=""
        rest="$row"
        while [ -n "$rest" ]; do
            tail="${rest#?}"
            letter="${rest%"$tail"}"
            rest="$tail"
            pixel "$letter"
            i=0
            while [ $i -lt "$scale" ]; do line="$line$bytes"; i=$((i + 1)); done
        done
        i=0
        while [ $i -lt "$scale" ]; do printf "$line"; i=$((i + 1)); done
    done
    i=0
    while [ $i -lt $((mask_row * size)) ]; do printf '\000'; i=$((i + 1)); done
}

image_size() { size=$((side * $1)); echo $((40 + size * size * 4 + (size + 31) / 32 * 4 * size)); }

count=$(echo $scales | wc -w)
{
    # ICONDIR, then one ICONDIRENTRY per image, then the images.
    printf "$(le16 0)$(le16 1)$(le16 "$count")"
    offset=$((6 + 16 * count))
    for scale in $scales; do
        size=$((side * scale))
        bytes=$(image_size "$scale")
        printf "$(printf '\\%03o\\%03o' "$size" "$size")\\000\\000$(le16 1)$(le16 32)$(le32 "$bytes")$(le32 "$offset")"
        offset=$((offset + bytes))
    done
    for scale in $scales; do image "$scale"; done
} > "$output.tmp"
mv "$output.tmp" "$output"
