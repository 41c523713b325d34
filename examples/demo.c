/* demo */
int total;

int add(int a, int b)
{
  int s = a + b;
  total += s;
  return s;
}

/* total grows as well: twice(3) returns 6 and adds 6. */
int twice(int a)
{ return add(a, a); }
