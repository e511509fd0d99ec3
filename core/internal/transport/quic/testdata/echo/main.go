// Command quic-echo is the peer of the quic transport's tests: it echoes every stream back,
// ends its side once the client has ended its own, and reports each end on a line.
package main

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var mu sync.Mutex

func report(format string, a ...interface{}) {
	mu.Lock()
	defer mu.Unlock()
	fmt.Printf(format+"\n", a...)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP listen address (loopback)")
	certFile := flag.String("cert", "", "PEM certificate")
	keyFile := flag.String("key", "", "PEM private key")
	flag.Parse()

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	ln, err := quic.ListenAddr(*listen, &tls.Config{Certificates: []tls.Certificate{cert},
		MinVersion: tls.VersionTLS13}, &quic.Config{MaxIdleTimeout: 600 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	report("listening %s", ln.Addr())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		// Accept returns once the handshake is complete.
		report("handshake resumed=%v", conn.ConnectionState().TLS.DidResume)
		go func() {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					var ae *quic.ApplicationError
					if errors.As(err, &ae) {
						report("close code=%d reason=%s", ae.ErrorCode, ae.ErrorMessage)
					} else {
						report("close error=%v", err)
					}
					return
				}
				go func() {
					n, err := io.Copy(s, s)
					if err != nil {
						report("stream error after %d bytes: %v", n, err)
						s.CancelWrite(1)
						return
					}
					report("stream fin after %d bytes", n)
					s.Close()
				}()
			}
		}()
	}
}
