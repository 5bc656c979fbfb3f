#pragma once

// Gives the heap's free pages back to the system. Called before each password check: argon2id
// takes 64 MiB at once, which then stands on top of whatever the process holds, free heap
// pages included; after a few windows made and dropped those are a few megabytes.
void returnFreeHeapPages();
