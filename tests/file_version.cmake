# Tests of the file version reader.
