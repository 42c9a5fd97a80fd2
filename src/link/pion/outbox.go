package main

import (
	"sync"

	"github.com/pion/webrtc/v3"
)

// What the outbox needs of a data channel.
type stream interface {
	BufferedAmount() uint64
	Send(data []byte) error
	ReadyState() webrtc.DataChannelState
}

// The messages waiting to be sent, handed to the stream by run, never more
// than window bytes ahead of the peer's acknowledgements (a message larger
// than the window goes alone). Once it is full, the next message waits for
// the stream to fall to lowWater, which the stream reports through drained.
// Pushing never blocks; stopping drops what is still waiting.
type outbox struct {
	window   uint64
	lowWater uint64

	mu      sync.Mutex
	ready   *sync.Cond
	queue   [][]byte
	stopped bool

	low      chan struct{}
	done     chan struct{}
	stopOnce sync.Once
}

func newOutbox(window, lowWater uint64) *outbox {
	o := &outbox{window: window, lowWater: lowWater, low: make(chan struct{}, 1), done: make(chan struct{})}
	o.ready = sync.NewCond(&o.mu)
	return o
}

// Queues one message; false once the outbox has stopped.
func (o *outbox) push(message []byte) bool {
	o.mu.Lock()
	defer o.mu.Unlock()
	if o.stopped {
		return false
	}
	o.queue = append(o.queue, message)
	o.ready.Signal()
	return true
}

// Called when the stream's buffered amount has fallen to its low-water mark.
func (o *outbox) drained() {
	select {
	case o.low <- struct{}{}:
	default:
	}
}

func (o *outbox) stop() {
	o.stopOnce.Do(func() {
		close(o.done)
		o.mu.Lock()
		o.stopped = true
		o.queue = nil
		o.mu.Unlock()
		o.ready.Broadcast()
	})
}

func (o *outbox) next() ([]byte, bool) {
	o.mu.Lock()
	defer o.mu.Unlock()
	for len(o.queue) == 0 && !o.stopped {
		o.ready.Wait()
	}
	if o.stopped {
		return nil, false
	}
	message := o.queue[0]
	o.queue[0] = nil
	o.queue = o.queue[1:]
	return message, true
}

// Sends until stopped, or until the stream refuses a message because it is
// no longer open.
func (o *outbox) run(s stream) {
	for {
		message, ok := o.next()
		if !ok {
			return
		}
		// Above the low-water mark the stream is sure to report its fall to it.
		for buffered := s.BufferedAmount(); buffered > o.lowWater && buffered+uint64(len(message)) > o.window; buffered = s.BufferedAmount() {
			select {
			case <-o.low:
			case <-o.done:
				return
			}
		}
		if err := s.Send(message); err != nil && s.ReadyState() != webrtc.DataChannelStateOpen {
			o.stop()
			return
		}
	}
}
