// Terminal and console services used by the start-up sequence.
//
// STAND-IN: kernel/terminal/standins.cpp provides these until the terminal
// layer, the virtual consoles and the frame-buffer layer arrive; they then
// replace that file and keep these declarations.
#ifndef _TAMRO_TERMINAL_H
#define _TAMRO_TERMINAL_H

extern "C" {
// Text of the last "video=" word, for the frame-buffer start-up.
extern char* video_setup_text;

void tty_early_init(void);
int video_option(char* rest); // "video="
}

#endif
