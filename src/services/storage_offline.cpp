// Filled in by its unit's change.
