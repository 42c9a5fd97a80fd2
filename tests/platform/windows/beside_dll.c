/* A DLL that lies beside the test programs and nowhere else: the system
   libraries' loading must not find it. */
__declspec(dllexport) int orvalisBesideProbe(void) { return 7; }
