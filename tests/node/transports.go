package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	quic "github.com/lucas-clemente/quic-go"
	kcp "github.com/xtaci/kcp-go"
)

type tcpTunnel struct{ *net.TCPConn }

func (t tcpTunnel) closeWrite() error { return t.CloseWrite() }

func serveTCP(n *node, ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		tc := c.(*net.TCPConn)
		tc.SetNoDelay(true)
		go n.serve(tcpTunnel{tc}, "tcp")
	}
}

// wsTunnel reads the client's messages as one continuous byte stream.
type wsTunnel struct {
	c         *websocket.Conn
	cur       io.Reader
	emptyMsgs bool
}

func (w *wsTunnel) Read(p []byte) (int, error) {
	for {
		if w.cur == nil {
			_, r, err := w.c.NextReader()
			if err != nil {
				// The client ends a tunnel by closing the connection; any of
				// these is its clean end, not a fault.
				if websocket.IsCloseError(err, websocket.CloseNormalClosure, websocket.CloseGoingAway,
					websocket.CloseAbnormalClosure, websocket.CloseNoStatusReceived) {
					return 0, io.EOF
				}
				return 0, err
			}
			w.cur = r
		}
		n, err := w.cur.Read(p)
		if err == io.EOF {
			w.cur = nil
			err = nil
		}
		if n > 0 || err != nil {
			return n, err
		}
	}
}

func (w *wsTunnel) Write(p []byte) (int, error) {
	if w.emptyMsgs {
		// Empty messages carry nothing; a reader must skip them, not take them for an end.
		if err := w.c.WriteMessage(websocket.BinaryMessage, nil); err != nil {
			return 0, err
		}
	}
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

// closeWrite half-closes below WebSocket (TCP FIN, or TLS close_notify):
// the client sees the end of the stream while its own data still flows.
func (w *wsTunnel) closeWrite() error {
	w.c.SetPingHandler(func(s string) error {
		w.c.WriteControl(websocket.PongMessage, []byte(s), time.Now().Add(10*time.Second))
		return nil
	})
	switch c := w.c.UnderlyingConn().(type) {
	case *net.TCPConn:
		return c.CloseWrite()
	case *tls.Conn:
		return c.CloseWrite()
	}
	return nil
}

func (w *wsTunnel) Close() error { return w.c.Close() }

func wsHandler(n *node, path, via string, emptyMsgs bool) http.Handler {
	up := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	mux := http.NewServeMux()
	mux.HandleFunc(path, func(rw http.ResponseWriter, r *http.Request) {
		if r.URL.Path != path {
			http.NotFound(rw, r)
			return
		}
		c, err := up.Upgrade(rw, r, nil)
		if err != nil {
			n.out.printf("protocol error %s: upgrade: %v", via, err)
			return
		}
		if tc, ok := c.UnderlyingConn().(*net.TCPConn); ok {
			tc.SetNoDelay(true)
		}
		n.serve(&wsTunnel{c: c, emptyMsgs: emptyMsgs}, via)
	})
	return mux
}

type h2cTunnel struct {
	c *net.TCPConn
	r *bufio.Reader
}

func (h h2cTunnel) Read(p []byte) (int, error)  { return h.r.Read(p) }
func (h h2cTunnel) Write(p []byte) (int, error) { return h.c.Write(p) }
func (h h2cTunnel) Close() error                { return h.c.Close() }
func (h h2cTunnel) closeWrite() error           { return h.c.CloseWrite() }

func headerHasToken(v, tok string) bool {
	for _, p := range strings.Split(v, ",") {
		if strings.EqualFold(strings.TrimSpace(p), tok) {
			return true
		}
	}
	return false
}

// serveH2C answers the client's upgrade request with 101 and then runs the
// tunnel on the raw bytes; no HTTP/2 framing follows.
func serveH2C(n *node, ln net.Listener, path string, status int) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(tc *net.TCPConn) {
			tc.SetNoDelay(true)
			tc.SetReadDeadline(time.Now().Add(n.handshakeWait))
			br := bufio.NewReaderSize(tc, 4096)
			req, err := http.ReadRequest(br)
			if err != nil {
				n.out.printf("protocol error h2c: request: %v", err)
				tc.Close()
				return
			}
			tc.SetReadDeadline(time.Time{})
			var bad string
			switch {
			case req.Method != http.MethodGet:
				bad = "method " + req.Method
			case req.URL.Path != path:
				bad = "path " + req.URL.Path
			case !strings.EqualFold(req.Header.Get("Upgrade"), "h2c"):
				bad = "Upgrade header " + req.Header.Get("Upgrade")
			case !headerHasToken(req.Header.Get("Connection"), "Upgrade"):
				bad = "Connection header " + req.Header.Get("Connection")
			case req.Host == "":
				bad = "no Host header"
			case !n.lenient && req.Header.Values("Http2-Settings") == nil:
				bad = "no HTTP2-Settings header"
			}
			if bad != "" {
				n.out.printf("protocol error h2c: %s", bad)
				code := http.StatusBadRequest
				if strings.HasPrefix(bad, "path") {
					code = http.StatusNotFound
				}
				fmt.Fprintf(tc, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, http.StatusText(code))
				tc.Close()
				return
			}
			if status != http.StatusSwitchingProtocols {
				fmt.Fprintf(tc, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, http.StatusText(status))
				tc.Close()
				return
			}
			if _, err := io.WriteString(tc, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"); err != nil {
				tc.Close()
				return
			}
			n.serve(h2cTunnel{c: tc, r: br}, "h2c")
		}(c.(*net.TCPConn))
	}
}

// kcpTunnel: KCP has no end-of-stream signal, so a tunnel ends when the
// client goes quiet for the idle time.
type kcpTunnel struct {
	*kcp.UDPSession
	idle time.Duration
}

func (k kcpTunnel) Read(p []byte) (int, error) {
	k.SetReadDeadline(time.Now().Add(k.idle))
	return k.UDPSession.Read(p)
}

func (k kcpTunnel) closeWrite() error { return nil }

func serveKCP(n *node, ln *kcp.Listener, idle time.Duration) {
	for {
		s, err := ln.AcceptKCP()
		if err != nil {
			return
		}
		s.SetWindowSize(1024, 1024)
		s.SetNoDelay(1, 10, 2, 1)
		s.SetStreamMode(true)
		s.SetMtu(1350)
		go n.serve(kcpTunnel{s, idle}, "kcp")
	}
}

// quicTunnel reports how the client ended its side of the stream.
type quicTunnel struct {
	quic.Stream
	out      *output
	once     sync.Once
	readDone chan struct{}
}

func (q *quicTunnel) Read(p []byte) (int, error) {
	n, err := q.Stream.Read(p)
	if err != nil {
		q.once.Do(func() {
			var se *quic.StreamError
			switch {
			case err == io.EOF:
				q.out.printf("quic stream fin")
			case errors.As(err, &se):
				q.out.printf("quic stream reset code=%d", se.ErrorCode)
			default:
				q.out.printf("quic stream error: %v", err)
			}
			close(q.readDone)
		})
	}
	return n, err
}

func (q *quicTunnel) closeWrite() error { return q.Stream.Close() }

func (q *quicTunnel) Close() error {
	err := q.Stream.Close()
	q.Stream.CancelRead(0)
	return err
}

func serveQUIC(n *node, ln quic.Listener) {
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func() {
			var tunnels []*quicTunnel
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					// Let the streams report their ends first, so the lines come in wire order.
					for _, t := range tunnels {
						select {
						case <-t.readDone:
						case <-time.After(2 * time.Second):
						}
					}
					var ae *quic.ApplicationError
					if errors.As(err, &ae) {
						n.out.printf("quic close code=%d remote=%v reason=%s", ae.ErrorCode, ae.Remote, ae.ErrorMessage)
					} else {
						n.out.printf("quic close error=%v", err)
					}
					return
				}
				t := &quicTunnel{Stream: s, out: n.out, readDone: make(chan struct{})}
				tunnels = append(tunnels, t)
				go n.serve(t, "quic")
			}
		}()
	}
}
