// The shared library is quenlo_core linked whole; this unit only gives the target a source.
