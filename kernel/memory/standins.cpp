// What memory management calls but nothing builds yet. Each stand-in keeps
// its final name and signature; its tag says what the real one does
// (`make standins` lists them). None is left today.
