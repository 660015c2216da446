// A unit of one layer of the plug-in, compiled with that layer's include
// directories alone. As it stands it includes a header of its own layer and
// compiles. With UVO_HEADER it also includes that header, of a layer above
// it or beside it, as a slip against the arrows would: the header must not
// be found.
#include "platform/files.h"
#ifdef UVO_HEADER
#include UVO_HEADER
#endif

int LayerCheck() { return 0; }
