// A program file that carries the console's event-message table and nothing
// else: the connection service's tests name it as the console's program, from
// which the service and the event log read the event texts.
int main() { return 0; }
