package main

import (
	"bytes"
	"errors"
	"sync"
	"testing"
	"time"

	"github.com/pion/webrtc/v3"
)

// A data channel whose peer acknowledges in the background: every tick it
// takes up to ackBytes off the buffered amount and reports the fall to the
// low-water mark as the stack does.
type fakeStream struct {
	mu          sync.Mutex
	buffered    uint64
	maxBuffered uint64
	sent        [][]byte
	state       webrtc.DataChannelState
	lowWater    uint64
	onLow       func()
}

func (f *fakeStream) BufferedAmount() uint64 {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.buffered
}

func (f *fakeStream) Send(data []byte) error {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.state != webrtc.DataChannelStateOpen {
		return errors.New("closed")
	}
	f.buffered += uint64(len(data))
	if f.buffered > f.maxBuffered {
		f.maxBuffered = f.buffered
	}
	f.sent = append(f.sent, data)
	return nil
}

func (f *fakeStream) ReadyState() webrtc.DataChannelState {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.state
}

func (f *fakeStream) acknowledge(n uint64) {
	f.mu.Lock()
	from := f.buffered
	if n > f.buffered {
		n = f.buffered
	}
	f.buffered -= n
	crossed := from > f.lowWater && f.buffered <= f.lowWater
	f.mu.Unlock()
	if crossed {
		f.onLow()
	}
}

func (f *fakeStream) sentCount() int {
	f.mu.Lock()
	defer f.mu.Unlock()
	return len(f.sent)
}

func waitFor(t *testing.T, what string, done func() bool) {
	t.Helper()
	for deadline := time.Now().Add(10 * time.Second); !done(); time.Sleep(time.Millisecond) {
		if time.Now().After(deadline) {
			t.Fatalf("gave up waiting: %s", what)
		}
	}
}

func TestOutboxKeepsAFrameWithinTheWindowAndInOrder(t *testing.T) {
	const window, lowWater = 128 << 10, 64 << 10
	// Message sizes of a frame in chunks, and ones that meet the window exactly.
	cases := []struct {
		name  string
		sizes []int
	}{
		{"FrameInChunks", repeat(16<<10, 17)},
		{"LargestMessages", repeat(64<<10, 6)},
		{"MixedSizes", []int{1, 64 << 10, 3, 63 << 10, 64 << 10, 2, 64 << 10, 100}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			o := newOutbox(window, lowWater)
			s := &fakeStream{state: webrtc.DataChannelStateOpen, lowWater: lowWater, onLow: o.drained}
			finished := make(chan struct{})
			go func() { o.run(s); close(finished) }()
			var want [][]byte
			for i, size := range c.sizes {
				message := bytes.Repeat([]byte{byte(i)}, size)
				want = append(want, message)
				if !o.push(message) {
					t.Fatal("push refused on an open outbox")
				}
			}
			// The peer acknowledges 8 KiB at a time until everything has gone.
			for s.sentCount() < len(want) || s.BufferedAmount() > 0 {
				s.acknowledge(8 << 10)
				time.Sleep(100 * time.Microsecond)
			}
			o.stop()
			<-finished
			if s.maxBuffered > window {
				t.Errorf("buffered %d bytes ahead, over the window of %d", s.maxBuffered, window)
			}
			if len(s.sent) != len(want) {
				t.Fatalf("sent %d messages, want %d", len(s.sent), len(want))
			}
			for i := range want {
				if !bytes.Equal(s.sent[i], want[i]) {
					t.Fatalf("message %d out of order or changed", i)
				}
			}
		})
	}
}

func TestOutboxStopsWhileWaitingAndRefusesLaterMessages(t *testing.T) {
	o := newOutbox(128<<10, 64<<10)
	// A peer that never acknowledges: the third message waits for room.
	s := &fakeStream{state: webrtc.DataChannelStateOpen, lowWater: 64 << 10, onLow: o.drained}
	finished := make(chan struct{})
	go func() { o.run(s); close(finished) }()
	for i := 0; i < 3; i++ {
		o.push(make([]byte, 60<<10))
	}
	waitFor(t, "two messages sent", func() bool { return s.sentCount() == 2 })
	o.stop()
	select {
	case <-finished:
	case <-time.After(10 * time.Second):
		t.Fatal("run kept waiting for room after stop")
	}
	if s.sentCount() != 2 {
		t.Errorf("sent %d messages, want 2", s.sentCount())
	}
	if o.push([]byte{1}) {
		t.Error("a stopped outbox took a message")
	}
}

func TestOutboxStopsWhenTheChannelIsNoLongerOpen(t *testing.T) {
	o := newOutbox(128<<10, 64<<10)
	s := &fakeStream{state: webrtc.DataChannelStateClosing, lowWater: 64 << 10, onLow: o.drained}
	finished := make(chan struct{})
	go func() { o.run(s); close(finished) }()
	o.push([]byte{1})
	select {
	case <-finished:
	case <-time.After(10 * time.Second):
		t.Fatal("run went on after the channel closed")
	}
	if o.push([]byte{2}) {
		t.Error("the outbox took a message after its channel closed")
	}
}

func repeat(size, count int) []int {
	out := make([]int, count)
	for i := range out {
		out[i] = size
	}
	return out
}
