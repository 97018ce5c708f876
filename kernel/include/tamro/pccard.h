// PC Card services used by the start-up sequence.
//
// What of this is not built yet lives in kernel/pccard/standins.cpp
// (`make standins` lists it).
#ifndef _TAMRO_PCCARD_H
#define _TAMRO_PCCARD_H

extern "C" {
int ds_init(void);

int init_pcmcia_cs(void); // initcall 14
int init_i82365(void);    // initcall 15
int init_ide_cs(void);    // initcall 16
int init_pcnet_cs(void);  // initcall 17
}

#endif
