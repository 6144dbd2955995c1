// The server thread's scheduling policy. Every push may wake the server
// thread; woken with the normal policy it may take the pushing thread's core
// at once, and the host's push then waits for a whole step of streaming. With
// the batch policy it never runs ahead of the thread that woke it: it takes an
// idle core at once, or the pusher's when the pusher blocks or its time slice
// ends. The host's callback still runs with the normal policy, so that a
// thread the host starts there gets the policy it would get anywhere else.
#pragma once

#include "Nerivo.h"

// On the server thread, once: the normal policy becomes the batch policy. A
// real-time or other policy passed on by the starting thread stays.
void ServerThreadPolicy_Apply();

// Calls the host's callback; a thread switched to batch runs it with the
// normal policy and goes back to batch after it.
int ServerThreadPolicy_CallHost(SERVER_CALLBACK callback, int channel_id, int event, MEDIA_DESC_T* media_desc,
                                void* user_ptr);
