// What the kernel core calls but nothing builds yet. Each stand-in keeps its
// final name and signature; its tag says what the real one does (`make
// standins` lists them).
