// The saved layout of a disk: every disk keeps, beside its current holder
// tree, a saved tree that stands for the layout before the pending edits.
// The façade saves all layouts before trial edits and restores them after;
// the refresh (refresh.h) compares and reconciles the two records.
#pragma once

#include <cstdint>

class da_computer;
class stddisk;

// True when walks over the current and the saved record list the same
// partitions (first sector, sector count, number under numbering 0), tables
// and extended links left out.
bool LayoutsEqual(stddisk* disk);
// The current layout of every disk of the computer becomes its saved one
// (disks whose current and saved records both hold a table).
void SaveDiskLayouts(da_computer* computer);
// Every such disk of the computer returns to its saved layout in the model;
// nothing is written.
void RestoreDiskLayouts(da_computer* computer);
// The same for every present computer of the global list, then the saved
// free space of every present disk.
void SaveAllDiskLayouts();
void RestoreAllDiskLayouts();
