// Compiled against one layer's view of the tree, to show which folders' headers it finds.
#include PROBE
