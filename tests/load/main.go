// Command zarvex-load opens many SOCKS5 CONNECT sessions (or HTTP CONNECT ones) at once through
// a proxy to an echo server of its own and checks that every byte comes back: the load test and
// the soak of zarvex-client, and the load of benchmarks that need many live tunnels.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "zarvex-load: "+format+"\n", a...)
	os.Exit(2)
}

// serveEcho sends back whatever arrives until the sender ends its side, then ends its own.
func serveEcho(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(c *net.TCPConn) {
			defer c.Close()
			io.Copy(c, c)
			c.CloseWrite()
		}(c.(*net.TCPConn))
	}
}

// socksConnect performs the SOCKS5 greeting and a CONNECT to target (an IPv4 address and port).
func socksConnect(c net.Conn, target *net.TCPAddr) error {
	req := []byte{5, 1, 0, 5, 1, 0, 1}
	req = append(req, target.IP.To4()...)
	req = binary.BigEndian.AppendUint16(req, uint16(target.Port))
	if _, err := c.Write(req); err != nil {
		return err
	}
	var reply [12]byte // method choice (2) and the reply (10)
	if _, err := io.ReadFull(c, reply[:]); err != nil {
		return fmt.Errorf("socks5 reply: %w", err)
	}
	if reply[0] != 5 || reply[1] != 0 {
		return fmt.Errorf("socks5 method refused: % x", reply[:2])
	}
	if reply[3] != 0 {
		return fmt.Errorf("socks5 CONNECT refused: REP %d", reply[3])
	}
	return nil
}

// httpConnect asks an HTTP proxy for a tunnel to target and reads its answer, nothing more.
func httpConnect(c net.Conn, target *net.TCPAddr) error {
	if _, err := fmt.Fprintf(c, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target); err != nil {
		return err
	}
	var head []byte
	var b [1]byte
	for !bytes.HasSuffix(head, []byte("\r\n\r\n")) {
		if _, err := c.Read(b[:]); err != nil {
			return fmt.Errorf("CONNECT answer: %w", err)
		}
		head = append(head, b[0])
		if len(head) > 4096 {
			return errors.New("CONNECT answer: too long")
		}
	}
	if !bytes.HasPrefix(head, []byte("HTTP/1.1 200")) {
		return fmt.Errorf("CONNECT refused: %q", bytes.SplitN(head, []byte("\r\n"), 2)[0])
	}
	return nil
}

// session moves size random bytes to the echo server and checks what comes back; with keep,
// the connection stays open and is handed to the caller. With viaHTTP the proxy is an HTTP
// proxy asked with CONNECT, else a SOCKS5 one.
func session(proxy string, viaHTTP bool, target *net.TCPAddr, size int, timeout time.Duration, keep bool) (net.Conn, error) {
	c, err := net.DialTimeout("tcp", proxy, timeout)
	if err != nil {
		return nil, err
	}
	ok := false
	defer func() {
		if !ok || !keep {
			c.Close()
		}
	}()
	c.SetDeadline(time.Now().Add(timeout))
	open := socksConnect
	if viaHTTP {
		open = httpConnect
	}
	if err := open(c, target); err != nil {
		return nil, err
	}
	payload := make([]byte, size)
	rand.Read(payload)
	want := sha256.Sum256(payload)
	wrote := make(chan error, 1)
	go func() {
		_, err := c.Write(payload)
		wrote <- err
	}()
	h := sha256.New()
	n, err := io.CopyN(h, bufio.NewReaderSize(c, 32*1024), int64(size))
	if werr := <-wrote; werr != nil {
		return nil, fmt.Errorf("write: %w", werr)
	}
	if err != nil {
		return nil, fmt.Errorf("read after %d of %d bytes: %w", n, size, err)
	}
	if !bytes.Equal(h.Sum(nil), want[:]) {
		return nil, errors.New("checksum mismatch")
	}
	ok = true
	c.SetDeadline(time.Time{})
	return c, nil
}

// usage reads a process's open descriptors and resident memory from /proc.
func usage(pid int) (fds int, rssKiB int) {
	if entries, err := os.ReadDir(fmt.Sprintf("/proc/%d/fd", pid)); err == nil {
		fds = len(entries)
	}
	if b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid)); err == nil {
		for _, line := range strings.Split(string(b), "\n") {
			if strings.HasPrefix(line, "VmRSS:") {
				f := strings.Fields(line)
				if len(f) >= 2 {
					rssKiB, _ = strconv.Atoi(f[1])
				}
			}
		}
	}
	return
}

type tally struct {
	ok, failed int64
	mu         sync.Mutex
	firstErrs  []string
}

func (t *tally) record(err error) {
	if err == nil {
		atomic.AddInt64(&t.ok, 1)
		return
	}
	atomic.AddInt64(&t.failed, 1)
	t.mu.Lock()
	if len(t.firstErrs) < 5 {
		t.firstErrs = append(t.firstErrs, err.Error())
	}
	t.mu.Unlock()
}

func main() {
	var (
		proxy    = flag.String("socks", "127.0.0.1:5080", "SOCKS5 proxy address")
		httpAt   = flag.String("http", "", "an HTTP proxy's address instead: sessions open with CONNECT")
		conns    = flag.Int("conns", 1000, "sessions at once")
		size     = flag.Int("bytes", 256*1024, "bytes each session sends and gets back")
		timeout  = flag.Duration("timeout", 120*time.Second, "time allowed for one session")
		duration = flag.Duration("duration", 0, "soak: keep -conns sessions cycling this long (0: one round)")
		every    = flag.Duration("every", time.Minute, "soak: how often to print the watched process's usage")
		pid      = flag.Int("pid", 0, "process whose descriptors and resident memory are printed")
		hold     = flag.Bool("hold", false, "after the round, print \"holding\" and keep the sessions open until stdin closes")
	)
	flag.Parse()
	viaHTTP := *httpAt != ""
	if viaHTTP {
		*proxy = *httpAt
	}
	if host, _, err := net.SplitHostPort(*proxy); err != nil || !net.ParseIP(host).IsLoopback() {
		fail("%s: only a loopback proxy may be used", *proxy)
	}
	if *conns <= 0 || *size < 0 {
		fail("-conns must be above 0 and -bytes not below 0")
	}

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("echo server: %v", err)
	}
	go serveEcho(ln)
	target := ln.Addr().(*net.TCPAddr)

	report := func(label string) {
		if *pid > 0 {
			fds, rss := usage(*pid)
			fmt.Printf("%s fds=%d rss_kib=%d\n", label, fds, rss)
		}
	}
	report("before")

	t := &tally{}
	started := time.Now()
	if *duration <= 0 {
		var wg sync.WaitGroup
		var holdConns []net.Conn
		var holdMu sync.Mutex
		for i := 0; i < *conns; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				c, err := session(*proxy, viaHTTP, target, *size, *timeout, *hold)
				t.record(err)
				if c != nil {
					holdMu.Lock()
					holdConns = append(holdConns, c)
					holdMu.Unlock()
				}
			}()
		}
		wg.Wait()
		took := time.Since(started)
		fmt.Printf("done sessions=%d ok=%d failed=%d bytes_each_way=%d took_ms=%d\n", *conns,
			t.ok, t.failed, int64(*size)*int64(*conns), took.Milliseconds())
		if *hold {
			report("holding")
			io.Copy(io.Discard, os.Stdin)
			for _, c := range holdConns {
				c.Close()
			}
		}
	} else {
		// Soak: each worker runs sessions one after another until the time is up.
		stop := time.Now().Add(*duration)
		var wg sync.WaitGroup
		for i := 0; i < *conns; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for time.Now().Before(stop) {
					_, err := session(*proxy, viaHTTP, target, *size, *timeout, false)
					t.record(err)
				}
			}()
		}
		ticker := time.NewTicker(*every)
		finished := make(chan struct{})
		go func() { wg.Wait(); close(finished) }()
	loop:
		for {
			select {
			case <-ticker.C:
				report(fmt.Sprintf("minute=%.0f sessions=%d failed=%d", time.Since(started).Minutes(),
					atomic.LoadInt64(&t.ok)+atomic.LoadInt64(&t.failed), atomic.LoadInt64(&t.failed)))
			case <-finished:
				break loop
			}
		}
		ticker.Stop()
		fmt.Printf("done sessions=%d ok=%d failed=%d took_ms=%d\n", t.ok+t.failed, t.ok, t.failed,
			time.Since(started).Milliseconds())
	}
	for _, e := range t.firstErrs {
		fmt.Printf("error %s\n", e)
	}
	report("after")
	if t.failed > 0 {
		os.Exit(1)
	}
}
