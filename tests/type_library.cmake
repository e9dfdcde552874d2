# Tests of the type library reader.
