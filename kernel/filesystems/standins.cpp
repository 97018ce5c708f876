// What the kernel calls of the local file systems that are not built yet.
// Each stand-in keeps its final name and signature; its tag says what the
// real one does (`make standins` lists them). None is left today.
