/* The font and the logo, taken into the program as they stand. */
#define TN_ASSET(name, file)      \
    .global name;                 \
    .hidden name;                 \
    .global name##End;            \
    .hidden name##End;            \
    .balign 16;                   \
name:                             \
    .incbin file;                 \
name##End:

    .section .rodata
TN_ASSET(tnFontData, TN_FONT_FILE)
TN_ASSET(tnLogoData, TN_LOGO_FILE)

    .section .note.GNU-stack, "", @progbits
